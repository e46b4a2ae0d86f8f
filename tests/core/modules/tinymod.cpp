// A tiny module for the module-loading tests.
extern "C" __attribute__((visibility("default"))) int TinyModuleAnswer() { return 42; }
