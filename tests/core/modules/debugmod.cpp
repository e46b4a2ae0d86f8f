// A module that marks itself as a debug build.
extern "C" {
__attribute__((visibility("default"))) int BuiltDebug = 1;
}
