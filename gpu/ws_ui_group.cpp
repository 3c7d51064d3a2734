#include "gpu/ws_ui_group.h"

int32_t ws_ui_prepass_count = 0;
int32_t ws_auto_ui_dense = 0;
uint32_t ws_auto_ui_candidate_count = 0;
uint32_t ws_auto_ui_transform_count = 0;
uint16_t ws_ui_prepass_rank = 0xFFFF;
