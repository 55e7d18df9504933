// A header named by a macro cannot be checked.
#define APP_HEADER "app/handlers.h"
#include APP_HEADER
