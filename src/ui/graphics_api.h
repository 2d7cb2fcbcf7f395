#pragma once

// Picks what Qt Quick draws with, before the first window is made.
void chooseGraphicsApi();
