/*
 * Storage for the newest flow and block records, zeroed at start.
 */
#include "core/dirty_ram_logs.h"

DirtyRamFlowLogRecord g_dirty_ram_flow_log = {};
uint64_t g_dirty_ram_flow_log_seq = 0;
DirtyRamBlockLogRecord g_dirty_ram_block_log = {};
uint64_t g_dirty_ram_block_log_seq = 0;
