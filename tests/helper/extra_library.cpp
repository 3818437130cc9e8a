// A library that the test client loads from beside itself when it is there, as Plenvik loads
// its libApp.so: in a folder of the user's, it is code the helper must not trust.
extern "C" __attribute__((visibility("default"))) int plenvikTestExtraLoaded() { return 1; }
