// Fixture of the portability check: the platform folder may use anything.
#include <malloc.h>
void Tune() { mallopt(1, 2); }
