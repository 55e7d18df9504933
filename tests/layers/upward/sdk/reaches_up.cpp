// A connection manager that reaches up into the application (the call goes
// when built with WITHOUT_UPWARD_CALL, the include stays).
#include "app/handlers.h"
void sdkStep()
{
#ifndef WITHOUT_UPWARD_CALL
    appOnlyHandler();
#endif
}
