// Fixture of the portability check: the platform folder may use anything.
#include <malloc.h>
#if defined(__linux__)
void Tune() { mallopt(1, 2); }
#endif
