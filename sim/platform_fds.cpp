// libfds of the simulated switch: the two values the agent reads from the
// firmware's data store (the running image's version and the administrator's
// name). Its own library on the switch (libfds), hence its own file here.
#include <cstdio>

#include "sim/sim.h"

using namespace sim;

extern "C" {

uint32_t fds_sys_version_ret(void)
{
    SimCall c("fds_sys_version_ret", false);
    unsigned a = 0, b = 0, d = 0, e = 0;
    const State& s = c.st();
    std::sscanf(s.partitions[s.currentPartition & 1].version.c_str(), "%u.%u.%u.%u", &a, &b, &d, &e);
    uint32_t version = (a & 255) << 24 | (b & 255) << 16 | (d & 255) << 8 | (e & 255);
    c.value(version);
    return version;
}

// The text stays valid for the life of the process; a later change of the
// name rewrites it in place.
const char* fds_sys_adminUsername_ret(void)
{
    static char name[LOCAL_USER_SIZE];
    SimCall c("fds_sys_adminUsername_ret", false);
    std::snprintf(name, localuser::NAME_SIZE, "%s", c.st().users[0].name.c_str());
    c.arg("value", name);
    return name;
}

}  // extern "C"
