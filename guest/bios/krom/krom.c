/* The header of the kernel's ROM part: its initialisation and the call
   table entries it provides. */
#include "krom.h"

/* kernel_init zeroes the variables first, so the random seed of 1 and the kernel heap are set here
   in code. The program's heap stays empty: k_malloc returns null until k_init_heap has run. */
static void krom_init(void) {
  kr_libc_init();
  kr_kmem_init();
  kr_cards_init();
}

/* The vector sits from bit 16 up and the call number below it, so A0(0x2F, k_rand) gives slot
   0xA0002F. The cast drops the function's type, so nothing checks that its parameters match what
   callers of the slot pass. */
#define A0(n, f) {0xA00000 | (n), (u32)(f)}
#define B0(n, f) {0xB00000 | (n), (u32)(f)}
#define C0(n, f) {0xC00000 | (n), (u32)(f)}

/* Slots may share a function: k_open serves A0:00h and B0:32h, k_exit serves A0:06h, A0:3Ah and
   B0:38h. */
static const krom_entry s_entries[] = {
    A0(0x00, k_open),      A0(0x01, k_lseek),     A0(0x02, k_read),
    A0(0x03, k_write),     A0(0x04, k_close),     A0(0x05, k_ioctl),
    A0(0x06, k_exit),      A0(0x3A, k_exit), /* _exit */
    A0(0x42, k_load),      A0(0x43, k_exec),
    A0(0x51, k_load_exec), A0(0xA4, k_cd_get_lbn), A0(0xA5, k_cd_read_sector),
    A0(0xA6, k_cd_get_status),
    A0(0x54, k_cd_reinit), A0(0x71, k_cd_reinit), A0(0x56, k_cd_remove),
    A0(0x72, k_cd_remove), A0(0x55, k_bu_init),   A0(0x70, k_bu_init),
    A0(0xAB, k_card_info), /* _card_info */
    B0(0x3C, k_getchar),   B0(0x3E, k_gets),      B0(0x3F, k_puts),
    B0(0x32, k_open),      B0(0x33, k_lseek),     B0(0x34, k_read),
    B0(0x35, k_write),     B0(0x36, k_close),     B0(0x37, k_ioctl),
    B0(0x38, k_exit),      B0(0x42, k_firstfile), B0(0x43, k_nextfile),
    B0(0x45, k_erase),     B0(0x4A, k_init_card), B0(0x4B, k_start_card),
    B0(0x4C, k_stop_card), B0(0x4D, k_card_info), B0(0x4E, k_card_write_sector),
    B0(0x4F, k_card_read_sector), B0(0x50, k_allow_new_card),
    B0(0x5C, k_card_status), B0(0x5D, k_card_wait),
    A0(0x0A, k_todigit),   A0(0x0C, k_strtoul),   A0(0x0D, k_strtol),
    A0(0x0E, k_abs),       A0(0x0F, k_abs), /* labs: long is 32 bits */
    A0(0x10, k_atoi),      A0(0x11, k_atoi), /* atol */
    A0(0x12, k_atob),      A0(0x15, k_strcat),    A0(0x16, k_strncat),
    A0(0x18, k_strncmp),   A0(0x19, k_strcpy),    A0(0x1A, k_strncpy),
    A0(0x1C, k_strchr), /* index */
    A0(0x1D, k_strrchr), /* rindex */
    A0(0x1E, k_strchr),    A0(0x1F, k_strrchr),   A0(0x20, k_strpbrk),
    A0(0x21, k_strspn),    A0(0x22, k_strcspn),   A0(0x23, k_strtok),
    A0(0x24, k_strstr),    A0(0x25, k_toupper),   A0(0x26, k_tolower),
    A0(0x27, k_bcopy),     A0(0x28, k_bzero),     A0(0x29, k_memcmp), /* bcmp */
    A0(0x2C, k_memmove),   A0(0x2D, k_memcmp),    A0(0x2E, k_memchr),
    A0(0x2F, k_rand),      A0(0x30, k_srand),     A0(0x31, k_qsort),
    A0(0x33, k_malloc),    A0(0x34, k_free),      A0(0x35, k_lsearch),
    A0(0x36, k_bsearch),   A0(0x37, k_calloc),    A0(0x38, k_realloc),
    A0(0x39, k_init_heap), A0(0x3B, k_getchar),   A0(0x3D, k_gets),
    A0(0x3E, k_puts),
    A0(0x46, k_gpu_dw),    A0(0x47, k_gpu_send_dma), A0(0x48, k_gpu_gp1),
    A0(0x49, k_gpu_cw),    A0(0x4A, k_gpu_cwp),   A0(0x4B, k_gpu_send_list),
    A0(0x4C, k_gpu_abort_dma), A0(0x4D, k_gpu_status), A0(0x4E, k_gpu_sync),
    B0(0x00, k_alloc_kernel), B0(0x01, k_free_kernel),
    C0(0x08, k_sys_init_memory),
};

/* The used attribute keeps this block although no code here refers to it, and the named section
   lets the linker place it at the image's start. The values follow the field order of krom_header.
   The count comes from the array, so added entries are counted without further change. */
const krom_header krom_header_block __attribute__((section(".kromhdr"), used)) = {
    KROM_MAGIC, (u32)krom_init, sizeof s_entries / sizeof s_entries[0], s_entries};
