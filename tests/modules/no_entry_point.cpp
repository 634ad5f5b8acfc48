// A module without the entry point: loading it must fail with a clear error.
extern "C" int tallymere_testing_marker() { return 1; }
