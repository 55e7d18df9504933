/*
 * Runs the save steps in order: the running configuration is written first because the copy reads
 * that file.
 */
#include "app/config_save.h"

#include <cstdio>

#include "platform/device.h"
#include "platform/platform.h"

void vdTarqSave()
{
    cmd_parser_runningFile_print(40, "/var/config/running-config");
    sal_util_file_copy("/var/config/running-config", "/mnt/startup-config");
    std::remove(devicePath("/mnt/first_login").c_str());
    sal_sys_backupConfig_sync(0);
}
