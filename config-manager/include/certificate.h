// The device certificate of the HTTPS server (a DER-encoded PKCS#12 bundle in
// /etc/persistent/private_key/srv_cnt.p12).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Makes sure the certificate file exists and is not empty: installs the
// per-device certificate stored in the boot loader's partition "FIS and
// config" (at offset 4096: length, magic 0x12345678, CRC-32, data; all
// big-endian), or else the default certificate installed with the firmware
// (at the path of the build setting TESSERA_DEFAULT_CERT). An existing
// non-empty file is never replaced. 0 when the file is in place, -1 when it
// could not be written. The result is only for logging: no run fails
// because of it.
int install_device_certificate(void);

#ifdef __cplusplus
}
#endif
