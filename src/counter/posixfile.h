// The descriptor owner, under the name some includes still use.
#pragma once

#include "classlib/descriptor.h"
