// A path up through the parent folder.
#include "../app/handlers.h"
