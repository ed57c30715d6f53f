#pragma once

// The user folders live with the platform now; this name stays for the includes not yet moved.
#include "platform/UserFolders.h"
