#pragma once
// The signing half of the cryptography over CNG (bcrypt.dll), for the publisher's tool alone:
// key generation, the key's export and import, and signing. Procedures bound by name, handles
// owned, errors the NTSTATUS as it came; the key's secret bytes are wiped from every buffer this
// code fills once it is done with them.

#include "platform/signing.h"

namespace updater {

// The process's instance.
Signing& systemSigning();

} // namespace updater
