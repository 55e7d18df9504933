/*
 * Reads and writes the server fields of the cloud record. Changes go through a full read first, so
 * the record's other fields, such as the status period, survive.
 */
#include "app/cloud_record.h"

#include <algorithm>
#include <cstring>

#include "platform/records.h"

int readCloudConfig(unsigned char (&record)[TARQ_CONFIG_SIZE])
{
    std::memset(record, 0, sizeof record);
    return sal_sys_tarq_config_get(record);
}

int storeCloudServer(const char* url, uint32_t port)
{
    unsigned char config[TARQ_CONFIG_SIZE];
    int ret = readCloudConfig(config);
    if (ret != 0) return ret;
    // Clearing the whole field removes the tail of a longer old URL and leaves the new one
    // terminated.
    std::memset(config + tarqcfg::URL, 0, tarqcfg::URL_SIZE);
    std::memcpy(config + tarqcfg::URL, url, std::strlen(url));
    recSet<uint32_t>(config, tarqcfg::PORT, port);
    return sal_sys_tarq_config_set(config);
}

bool readStoredServer(char* url, size_t size, uint32_t* port)
{
    unsigned char config[TARQ_CONFIG_SIZE] = {};
    const int ret = sal_sys_tarq_config_get(config);
    const size_t n = std::min(size, tarqcfg::URL_SIZE);
    if (n == 0) return false;
    std::memcpy(url, config + tarqcfg::URL, n);
    // A caller's buffer smaller than the field gets a cut but terminated URL.
    url[n - 1] = '\0';
    *port = recGet<uint32_t>(config, tarqcfg::PORT);
    return ret == 0;
}

bool writeStoredServer(const char* url, uint32_t port)
{
    // The length is tested first because storeCloudServer copies without checking it.
    return std::strlen(url) < tarqcfg::URL_SIZE && storeCloudServer(url, port) == 0;
}
