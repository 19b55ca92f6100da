// An include probe, compiled only by scripts/tests/include_roots_test.py and never built. Its
// target links one library: TESSRA_PROBE_GOOD names a header of that library, TESSRA_PROBE_BAD a
// header of a library (or a test folder) that the target does not link, included only when the
// test defines TESSRA_PROBE_INCLUDE_BAD.
#include TESSRA_PROBE_GOOD
#ifdef TESSRA_PROBE_INCLUDE_BAD
#include TESSRA_PROBE_BAD
#endif
