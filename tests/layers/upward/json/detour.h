// clang-format off
// No space at all, and a detour through a lower layer.
#include"sdk/../app/handlers.h"
