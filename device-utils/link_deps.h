// What the link-information sources take from the library's readers.
#pragma once

#include "helm_readers.h"
#include "paramdb.h"
