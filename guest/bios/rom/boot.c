/* Boot: copies the kernel and the shell from ROM, runs them, then loads the
   program named by SYSTEM.CNF from the CD-ROM and starts it. Any failure
   ends on the plain error screen. */
#include "../common/gpu.h"
#include "../common/hw.h"
#include "../common/kcall.h"
#include "../common/layout.h"
#include "cdrom.h"
#include "cnf.h"
#include "exe.h"
#include "iso9660.h"

/* reset.S and rom.ld */
extern u32 _lbss_start[], _lbss_end[];
extern const u32 _kernel_rom[], _shell_rom[];
/* Linker symbols: the size is the symbol's address itself, so it is cast to u32 and not read. */
extern const u8 _kernel_size[], _shell_size[];
void cache_flush(void);
void boot_exec(u32 pc, u32 gp, u32 sp) __attribute__((noreturn));
void boot_main(void) __attribute__((noreturn));
void boot_program_returned(void) __attribute__((noreturn));

/* Shared by the volume lookups, SYSTEM.CNF and the program header, each read replacing the last.
   The alignment lets cd_read send a full sector here by DMA without its bounce buffer. */
static u8 s_sector[ISO_SECTOR] __attribute__((aligned(4)));
static boot_conf s_conf;
/* A failed lookup reports only ISO_ERR_READ; the driver's own code is kept here for lookup_fail. */
static int s_cd_error;

/* Rounds up to whole words, so 5 bytes copy 8. */
static void copy_words(u32 dst, const u32 *src, u32 bytes) {
  volatile u32 *d = (volatile u32 *)dst;
  for (u32 i = 0; i < (bytes + 3) / 4; i++) d[i] = src[i];
}

static void __attribute__((noreturn)) boot_fail(const char *what, const char *detail) {
  printf("BOOT ERROR: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  gpu_error_screen();
  for (;;) {
  }
}

void boot_program_returned(void) { boot_fail("program returned", 0); }

static int read_sector(void *ctx, u32 lba, u8 *buf) {
  (void)ctx;
  s_cd_error = cd_read(lba, 1, buf, ISO_SECTOR);
  return s_cd_error;
}

/* A lookup failure, in words; read errors say what the drive did. */
static void __attribute__((noreturn)) lookup_fail(int err, const char *path) {
  if (err == ISO_ERR_READ) boot_fail(cd_error_text(s_cd_error), path);
  boot_fail(iso_error_text(err), path);
}

static void __attribute__((noreturn)) boot_disc(void) {
  int r = cd_init();
  if (r) boot_fail(cd_error_text(r), 0);
  iso_volume vol;
  r = iso_mount(&vol, read_sector, 0, s_sector);
  if (r) lookup_fail(r, 0);

  /* Set before the file is looked for, so a disc without SYSTEM.CNF still has a program name and
     settings. */
  cnf_defaults(&s_conf);
  static const char cnf_path[] = "cdrom:\\SYSTEM.CNF;1";
  iso_entry ent;
  r = iso_find(&vol, cnf_path, &ent);
  if (r == ISO_OK && !ent.is_dir) {
    /* Only the first sector is parsed; an empty file skips the read and is parsed with length 0. */
    u32 n = ent.size < ISO_SECTOR ? ent.size : ISO_SECTOR;
    if (n && (r = cd_read(ent.lba, 1, s_sector, ISO_SECTOR)) != CD_OK)
      boot_fail(cd_error_text(r), cnf_path);
    r = cnf_parse((const char *)s_sector, n, &s_conf);
    if (r) boot_fail("bad SYSTEM.CNF", cnf_error_text(r));
    printf("BOOT: SYSTEM.CNF BOOT=%s TCB=%X EVENT=%X STACK=%08X\n", s_conf.boot, s_conf.tcb,
           s_conf.event, s_conf.stack);
  } else if (r == ISO_OK || r == ISO_ERR_NOT_FOUND) {
    printf("BOOT: no SYSTEM.CNF, booting %s\n", s_conf.boot);
  } else {
    lookup_fail(r, cnf_path);
  }
  SetConf(s_conf.event, s_conf.tcb, s_conf.stack);

  r = iso_find(&vol, s_conf.boot, &ent);
  if (r == ISO_OK && ent.is_dir) r = ISO_ERR_NOT_FOUND;
  if (r) lookup_fail(r, s_conf.boot);
  if ((r = cd_read(ent.lba, 1, s_sector, ISO_SECTOR)) != CD_OK)
    boot_fail(cd_error_text(r), s_conf.boot);
  exe_info exe;
  r = exe_check(s_sector, ent.size, &exe);
  if (r) boot_fail("bad executable", exe_error_text(r));

  /* The image follows the header sector. 5000 bytes give 3 sectors with 904 bytes in the last, so
     cd_read writes nothing past the image. A size of 0 gives 0 sectors, which cd_read accepts
     without touching the drive. */
  u32 sectors = (exe.t_size + ISO_SECTOR - 1) / ISO_SECTOR;
  u32 last = exe.t_size - (sectors - 1) * ISO_SECTOR;
  if ((r = cd_read(ent.lba + 1, sectors, (u8 *)exe.t_addr, last)) != CD_OK)
    boot_fail(cd_error_text(r), s_conf.boot);
  if (exe.b_size) memset((void *)exe.b_addr, 0, exe.b_size);
  u32 sp = exe_initial_sp(&exe, s_conf.has_stack, s_conf.stack);
  printf("BOOT: exec %s pc=%08X gp=%08X sp=%08X\n", s_conf.boot, exe.pc, exe.gp, sp);

  /* Interrupts are masked and pending ones acknowledged so that none left from loading reaches the
     program. The flush drops stale instructions, since the code was just written as data. */
  I_MASK = 0;
  I_STAT = 0;
  cache_flush();
  boot_exec(exe.pc, exe.gp, sp);
}

/* Entered from the reset code on the boot stack, interrupts off. */
void boot_main(void) {
  /* Statics hold no defined values until this loop ends, so it comes first. */
  for (volatile u32 *p = _lbss_start; p < _lbss_end; p++) *p = 0;
  /* The kernel is entered at its first word and has to return before boot_disc, which calls its
     SetConf. */
  copy_words(KERNEL_RAM, _kernel_rom, (u32)_kernel_size);
  ((void (*)(void))KERNEL_RAM)();
  printf("BIOS: kernel ready\n");
  copy_words(SHELL_RAM, _shell_rom, (u32)_shell_size);
  ((int (*)(void))SHELL_RAM)();
  boot_disc();
}
