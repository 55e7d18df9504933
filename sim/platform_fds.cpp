// libfds of the simulated switch: the two values the agent reads from the
// firmware's data store (the running image's version and the administrator's
// name). Its own library on the switch (libfds), hence its own file here.
#include <cstdio>
#include <string>

#include "sim/sim.h"

using namespace sim;

extern "C" {

uint32_t fds_sys_version_ret(void)
{
    SimCall c("fds_sys_version_ret", false);
    const State& s = c.st();
    const std::string& text = s.partitions[s.currentPartition & 1].version;
    // The text changes only with a firmware change, and dxGetAbout asks every
    // time: the last text read, per thread, is not read again.
    thread_local std::string lastText;
    thread_local uint32_t lastVersion = 0;
    if (text != lastText) {
        unsigned a = 0, b = 0, d = 0, e = 0;
        std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &d, &e);
        lastVersion = (a & 255) << 24 | (b & 255) << 16 | (d & 255) << 8 | (e & 255);
        lastText = text;
    }
    const uint32_t version = lastVersion;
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
