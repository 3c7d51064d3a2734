/* The kernel calls the programs use (kcall.S). Numbers and behaviour are
   those of the BIOS built in guest/bios (see its README). */
#ifndef KV_KCALL_H
#define KV_KCALL_H

#include "types.h"

int strcmp(const char *a, const char *b);
size_t strlen(const char *s);
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int putchar(int c);
int printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
u32 SetConf(u32 num_evcb, u32 num_tcb, u32 stack_top);

int todigit(int c);
u32 strtoul(const char *s, char **end, int base);
s32 strtol(const char *s, char **end, int base);
s32 abs(s32 v);
s32 labs(s32 v);
s32 atoi(const char *s);
s32 atol(const char *s);
char *atob(const char *s, s32 *out);
char *strcat(char *dst, const char *src);
char *strncat(char *dst, const char *src, size_t n);
int strncmp(const char *a, const char *b, size_t n);
char *strcpy(char *dst, const char *src);
char *strncpy(char *dst, const char *src, size_t n);
char *index(const char *s, int c);
char *rindex(const char *s, int c);
char *strchr(const char *s, int c);
char *strrchr(const char *s, int c);
char *strpbrk(const char *s, const char *set);
size_t strspn(const char *s, const char *set);
size_t strcspn(const char *s, const char *set);
char *strtok(char *s, const char *delim);
char *strstr(const char *s, const char *sub);
int toupper(int c);
int tolower(int c);
void bcopy(const void *src, void *dst, size_t n);
void bzero(void *dst, size_t n);
int bcmp(const void *a, const void *b, size_t n);
void *memmove(void *dst, const void *src, size_t n);
int memcmp(const void *a, const void *b, size_t n);
void *memchr(const void *s, int c, size_t n);
int rand(void);
void srand(u32 seed);
void qsort(void *base, size_t n, size_t width, s32 (*cmp)(const void *, const void *));
void *lsearch(const void *key, const void *base, size_t n, size_t width,
              s32 (*cmp)(const void *, const void *));
void *bsearch(const void *key, const void *base, size_t n, size_t width,
              s32 (*cmp)(const void *, const void *));
int getchar(void);
char *gets(char *s);
int puts(const char *s);
void FlushCache(void);

void InitHeap(void *addr, u32 size);
void *malloc(size_t size);
void free(void *p);
void *calloc(size_t n, size_t size);
void *realloc(void *p, size_t size);
void *alloc_kernel_memory(u32 size);
s32 free_kernel_memory(void *p);

u32 SetRCnt(u32 spec, u32 target, u32 flags);
u32 GetRCnt(u32 spec);
u32 StartRCnt(u32 spec);
u32 StopRCnt(u32 spec);
u32 ResetRCnt(u32 spec);
u32 ChangeClearRCnt(u32 t, u32 on);
#define RCNT_MD_SYSCLK 0x0001
#define RCNT_MD_INTR   0x1000

u32 InitPad(u8 *buf1, u32 size1, u8 *buf2, u32 size2);
u32 StartPad(void);
u32 StopPad(void);
/* B0:15h and 16h: one button word, pad 1 low half, pad 2 high half. */
u32 PadInitOld(u32 type, volatile u32 *dest, u32 unused1, u32 unused2);
u32 PadGetButtonsOld(void);
u32 ChangeClearPad(u32 on);
/* B0:5Fh, an entry the kernel does not provide. */
u32 UnimplementedB0_5F(void);

/* GPU helpers. */
u32 GPU_dw(u32 x, u32 y, u32 w, u32 h, const u32 *src);
u32 gpu_send_dma(u32 x, u32 y, u32 w, u32 h, const u32 *src);
u32 SendGP1Command(u32 word);
u32 GPU_cw(u32 word);
u32 GPU_cwp(const u32 *src, s32 n);
u32 send_gpu_linked_list(const u32 *list);
u32 gpu_abort_dma(void);
u32 GetGPUStatus(void);
s32 gpu_sync(void);

/* Files. */
#define O_RDONLY 0x0001
#define O_WRONLY 0x0002
#define O_RDWR   0x0003
#define O_CREAT  0x0200
#define O_BLOCKS(n) ((u32)(n) << 16) /* a card file's size in 8 KiB blocks, with O_CREAT */
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
struct DIRENTRY {
  char name[20];
  u32 attr;
  s32 size;
  struct DIRENTRY *next;
  s32 head;
  char system[4];
};
s32 open(const char *name, u32 mode);
s32 lseek(s32 fd, s32 offset, s32 whence);
s32 read(s32 fd, void *dst, s32 len);
s32 write(s32 fd, const void *src, s32 len);
s32 close(s32 fd);
/* exit (B0:38h): the kernel logs "kernel: exit(code)" and waits. */
void exit(int code) __attribute__((noreturn));
struct DIRENTRY *firstfile(const char *name, struct DIRENTRY *d);
struct DIRENTRY *nextfile(struct DIRENTRY *d);
s32 erase(const char *name);
/* Load: 1 with the EXE's text in place and its header's program part in
   hdr (15 words); LoadExec does not return once the program is loaded. */
u32 Load(const char *name, u32 *hdr);
u32 Exec(u32 *hdr, u32 argc, u32 argv);
u32 LoadExec(const char *name, u32 stack_base, u32 stack_offset);
s32 CdGetLbn(const char *name);
s32 CdReadSector(s32 count, s32 lba, void *dst);
s32 CdGetStatus(void);

/* Memory cards; chan 0x00 is slot 1, 0x10 slot 2. */
u32 InitCard(u32 pad_enable);
u32 StartCard(void);
u32 StopCard(void);
u32 _card_info(u32 chan);
u32 _card_write(u32 chan, u32 sector, const void *src);
u32 _card_read(u32 chan, u32 sector, void *dst);
#define EV_CLASS_SW_CARD 0xF4000001u
#define EV_SPEC_IOE 0x0004
#define EV_SPEC_ERROR 0x8000
#define EV_SPEC_TIMEOUT 0x0100
void **GetC0Table(void);
void **GetB0Table(void);

u32 DeliverEvent(u32 ev_class, u32 spec);
u32 OpenEvent(u32 ev_class, u32 spec, u32 mode, void (*handler)(void));
u32 CloseEvent(u32 handle);
u32 WaitEvent(u32 handle);
u32 TestEvent(u32 handle);
u32 EnableEvent(u32 handle);
u32 DisableEvent(u32 handle);
u32 OpenThread(u32 pc, u32 sp, u32 gp);
u32 CloseThread(u32 handle);
u32 ChangeThread(u32 handle);
void ReturnFromException(void);
u32 SetDefaultExitFromException(void);
/* The exit taken when the kernel's handlers leave an exception unresolved:
   a SaveState buffer (ra, sp, fp, s0-s7, gp), entered as RestoreState with
   the value 1, interrupts off, inside the exception (leave it through
   ReturnFromException). */
u32 SetCustomExitFromException(u32 *buf);
u32 UnDeliverEvent(u32 ev_class, u32 spec);
/* SaveState (A0:13h, setjmp): 12 words; 0, or RestoreState's value. */
u32 SaveState(u32 *buf);
void GetConf(u32 *num_evcb, u32 *num_tcb, u32 *stack_top);
/* B0:3Dh and 3Fh: putchar and puts of the B0 table. */
int putchar_b0(int c);
int puts_b0(const char *s);
/* The CD-ROM: _96_init sets the drive up again (1 when it answered);
   _96_remove leaves it to the program's own driver. The cards' device:
   _bu_init. A0:ABh is _card_info. */
u32 _96_init(void);
u32 _96_remove(void);
u32 _bu_init(void);
u32 _card_info_a0(u32 chan);

/* An element of an interrupt chain: when first() returns nonzero, second()
   is called with that value. */
typedef struct int_rp {
  struct int_rp *next;
  void (*second)(u32 pending);
  u32 (*first)(void);
  u32 unused;
} int_rp;
u32 SysEnqIntRP(u32 priority, int_rp *element);
u32 SysDeqIntRP(u32 priority, int_rp *element);

/* cache.S: invalidates the instruction cache after code was written. */
void icache_flush(void);

/* SYSCALL 1 and 2: EnterCriticalSection returns 1 when interrupts were on. */
u32 EnterCriticalSection(void);
void ExitCriticalSection(void);

#define EV_INVALID          0xFFFFFFFFu
#define EV_CLASS_RCNT(n)    (0xF2000000u + (n)) /* n = 3: vblank */
#define EV_CLASS_VBLANK     0xF2000003u
#define EV_SPEC_INTERRUPT   0x0002
#define EV_MODE_CALL        0x1000
#define EV_MODE_READY       0x2000
#define TH_HANDLE(n)        (0xFF000000u + (n))

#endif
