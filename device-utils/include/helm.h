// libhelm: the device utility library.
#pragma once

#include "helm_catalogue.h"
#include "helm_msgsock.h"
#include "helm_netlink.h"
#include "helm_readers.h"
#include "helm_wireless.h"
#include "helm_xml.h"
