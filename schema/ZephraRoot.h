// The schema's root: the one extension registry with all sixteen extensions, and the message
// classes generated from zephra.proto (PBZPConfiguration, the policies, the reports, ...).
#pragma once

#include "schema/Zephra.pb.h"
