// A connection manager that reaches up into the application.
#include "app/handlers.h"
