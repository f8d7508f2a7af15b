// libvitals: the device's status texts (name, firmware, hardware, uptime,
// memory, load, network configuration and statistics).
//
// The platform keeps them in the state file /var/run/vitals: one
// "key=value" line per text, keys device_name, firmware_version,
// hardware_revision, uptime, memory, load, network_configuration and
// network_statistics; in a value "\n" stands for a line break and "\\" for a
// backslash. A text missing from the file reads "N/A".
#pragma once

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct statuses statuses;

// The texts as they stand now, or null when there is no state file.
DEVICE_EXPORT statuses *statuses_create(void);
DEVICE_EXPORT void statuses_destroy(statuses *s);

DEVICE_EXPORT const char *statuses_device_name(const statuses *s);
DEVICE_EXPORT const char *statuses_firmware_version(const statuses *s);
DEVICE_EXPORT const char *statuses_hardware_revision(const statuses *s);
DEVICE_EXPORT const char *statuses_uptime(const statuses *s);
DEVICE_EXPORT const char *statuses_memory(const statuses *s);
DEVICE_EXPORT const char *statuses_load(const statuses *s);
DEVICE_EXPORT const char *statuses_network_configuration(const statuses *s);
DEVICE_EXPORT const char *statuses_network_statistics(const statuses *s);

#ifdef __cplusplus
}
#endif
