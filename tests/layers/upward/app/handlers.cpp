/*
 * An empty function for other layers to call.
 */
#include "app/handlers.h"
void appOnlyHandler() {}
