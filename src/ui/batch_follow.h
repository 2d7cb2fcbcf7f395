#pragma once

#include "ui/batch_attention.h"
#include "ui/root_switch.h"

// Reports each drop screen's batches to the attention, and its share to the
// root's title. Both must outlive each other's use: the attention and the
// root live as long as the window.
void followBatches(RootSwitch &root, BatchAttention &attention);
