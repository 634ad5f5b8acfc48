// A module whose entry point logs one record, so tests can count how often it ran.
#include "tallymere/base/log.h"
#include "tallymere/base/modules.h"

TALLYMERE_MODULE_INIT {
  tallymere::base::Logger("tallymere.testing.logging_init").info("entry point ran");
}
