// Includes one header, named by the build: compiles only where that
// header's layer or host is visible.
#include TOLVEXAP_PROBE_HEADER

int TolvexapProbe() { return 0; }
