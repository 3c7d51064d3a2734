/* The log test's end: a BREAK, which stops the runtime at once. */
void log_end(void) { __asm__ volatile("break 7"); }
