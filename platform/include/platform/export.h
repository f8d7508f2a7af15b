// Marks the interface a shared library exports; everything else stays hidden.
#pragma once
#define DEVICE_EXPORT __attribute__((visibility("default")))
