// A module whose entry point fails: loading it must fail with the cause, not crash.
#include "tallymere/base/errors.h"
#include "tallymere/base/modules.h"

TALLYMERE_MODULE_INIT { throw tallymere::ValueError("registration refused for the test"); }
