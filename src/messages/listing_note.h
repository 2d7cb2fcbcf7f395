#pragma once

#include "drop/recent_listing.h"

#include <QString>

// What the drop screen and corvane-drop say under a partial listing.
QString partialListingNote(const RecentListingLimits &limits = {});
