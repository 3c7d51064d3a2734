/* The kernel's part that runs from ROM: calls too large for the kernel's
   RAM window. Its image starts with a header that lists the call-table
   entries it provides; kernel_init zeroes its variables, calls its
   initialisation and enters the functions into the tables. It calls the
   RAM kernel's functions directly (linked against its symbols). */
#ifndef BIOS_KROM_H
#define BIOS_KROM_H

#include "../kernel/kernel.h"

#define KROM_MAGIC 0x4D4F524B /* "KROM" */

/* One table entry: (vector << 16 | number), function. */
typedef struct {
  u32 slot;
  u32 fn;
} krom_entry;

typedef struct {
  u32 magic;
  u32 init;     /* void (*)(void), run once by kernel_init */
  u32 count;
  const krom_entry *entries;
} krom_header;

/* Open files (files.c): handles 0 and 1 are the console. */
#define KR_FILES 8
#define KR_FIRST_FD 2
#define KR_DEV_CDROM 1
#define KR_DEV_CARD 2
#define KR_O_READ 0x0001
#define KR_O_WRITE 0x0002
#define KR_O_CREAT 0x0200

typedef struct {
  u32 dev;  /* 0 free, KR_DEV_CDROM, KR_DEV_CARD */
  u32 lba;  /* CD: first sector; card: first block */
  u32 size; /* bytes */
  u32 pos;
  u32 mode;
  u32 port; /* card: 0 slot 1, 1 slot 2 */
} kr_file;

/* What firstfile/nextfile fill in (40 bytes). */
typedef struct {
  char name[20];
  u32 attr;
  s32 size;
  u32 next;
  s32 head; /* CD: first sector; card: first block */
  char system[4];
} kr_dirent;

extern u8 kr_sector[2048];
kr_file *kr_file_of(s32 fd);
s32 k_open(const char *name, u32 mode);
s32 k_lseek(s32 fd, s32 offset, s32 whence);
s32 k_read(s32 fd, void *dst, s32 len);
s32 k_write(s32 fd, const void *src, s32 len);
s32 k_close(s32 fd);
s32 k_ioctl(s32 fd, u32 cmd, u32 arg);
void k_exit(s32 code) __attribute__((noreturn));
kr_dirent *k_firstfile(const char *name, kr_dirent *d);
kr_dirent *k_nextfile(kr_dirent *d);
s32 k_cd_get_lbn(const char *name);
s32 k_cd_read_sector(s32 count, s32 lba, void *dst);
s32 k_cd_get_status(void);
u32 k_cd_reinit(void);
u32 k_cd_remove(void);
u32 k_load(const char *name, u32 *hdr);
u32 k_load_exec(const char *name, u32 stack_base, u32 stack_offset);
/* exec.S: runs a loaded program; returns 1 when it returns. */
u32 k_exec(u32 *hdr, u32 argc, u32 argv);

/* Memory cards (cards.c). */
void kr_cards_init(void);
int kr_card_open(kr_file *f, u32 port, const char *name, u32 mode);
s32 kr_card_read(kr_file *f, u8 *dst, u32 len);
s32 kr_card_write(kr_file *f, const u8 *src, u32 len);
void kr_card_close(kr_file *f);
kr_dirent *kr_card_firstfile(u32 port, const char *pattern, kr_dirent *d);
kr_dirent *kr_card_nextfile(kr_dirent *d);
int kr_card_search_active(void);
s32 k_erase(const char *name);
u32 k_init_card(u32 pad_enable);
u32 k_start_card(void);
u32 k_stop_card(void);
u32 k_card_info(u32 chan);
u32 k_card_write_sector(u32 chan, u32 sector, const u8 *src);
u32 k_card_read_sector(u32 chan, u32 sector, u8 *dst);
u32 k_allow_new_card(void);
u32 k_card_status(u32 slot);
u32 k_card_wait(u32 slot);
u32 k_bu_init(void);

/* A0 library calls (libc.c). */
void kr_libc_init(void);
s32 k_todigit(s32 c);
u32 k_strtoul(const char *s, char **end, s32 base);
s32 k_strtol(const char *s, char **end, s32 base);
s32 k_abs(s32 v);
s32 k_atoi(const char *s);
char *k_atob(const char *s, s32 *out);
char *k_strcat(char *dst, const char *src);
char *k_strncat(char *dst, const char *src, s32 n);
s32 k_strncmp(const char *a, const char *b, s32 n);
char *k_strcpy(char *dst, const char *src);
char *k_strncpy(char *dst, const char *src, s32 n);
char *k_strchr(const char *s, s32 c);
char *k_strrchr(const char *s, s32 c);
char *k_strpbrk(const char *s, const char *set);
s32 k_strspn(const char *s, const char *set);
s32 k_strcspn(const char *s, const char *set);
char *k_strtok(char *s, const char *delim);
char *k_strstr(const char *s, const char *sub);
s32 k_toupper(s32 c);
s32 k_tolower(s32 c);
void *k_memmove(void *dst, const void *src, s32 n);
void k_bcopy(const void *src, void *dst, s32 n);
void k_bzero(void *dst, s32 n);
s32 k_memcmp(const void *a, const void *b, s32 n);
void *k_memchr(const void *s, s32 c, s32 n);
s32 k_rand(void);
void k_srand(u32 seed);
void k_qsort(void *base, u32 n, u32 width, s32 (*cmp)(const void *, const void *));
void *k_bsearch(const void *key, const void *base, u32 n, u32 width,
                s32 (*cmp)(const void *, const void *));
void *k_lsearch(const void *key, const void *base, u32 n, u32 width,
                s32 (*cmp)(const void *, const void *));
s32 k_getchar(void);
char *k_gets(char *s);
s32 k_puts(const char *s);

/* Heaps (kmem.c). */
void kr_kmem_init(void);
void k_init_heap(void *addr, u32 size);
void *k_malloc(u32 size);
void k_free(void *p);
void *k_calloc(u32 n, u32 size);
void *k_realloc(void *p, u32 size);
void *k_alloc_kernel(u32 size);
s32 k_free_kernel(void *p);
void k_sys_init_memory(void *addr, u32 size);

/* GPU helpers (kgpu.c). */
u32 k_gpu_dw(u32 x, u32 y, u32 w, u32 h, const u32 *src);
u32 k_gpu_send_dma(u32 x, u32 y, u32 w, u32 h, const u32 *src);
u32 k_gpu_gp1(u32 word);
u32 k_gpu_cw(u32 word);
u32 k_gpu_cwp(const u32 *src, s32 n);
u32 k_gpu_send_list(const u32 *src);
u32 k_gpu_abort_dma(void);
u32 k_gpu_status(void);
s32 k_gpu_sync(void);


#endif
