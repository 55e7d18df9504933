// Angle brackets.
#include <app/handlers.h>
