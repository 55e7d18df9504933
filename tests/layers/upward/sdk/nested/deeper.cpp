// A nested folder two steps below the root.
#include "../../app/handlers.h"
