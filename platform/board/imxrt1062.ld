/* The board's memory, in broad strokes, for a build that only has to link:
 * code and constants run in place from the serial flash on FlexSPI, data and
 * the stack sit in DTCM, and DMA buffers (DMAMEM) in the on-chip RAM on the
 * system bus. The 512 KiB of FlexRAM are taken as split evenly between ITCM
 * and DTCM. There is no boot header for the ROM: the image does not boot. */

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x60000000, LENGTH = 2048K
  ITCM  (rwx) : ORIGIN = 0x00000000, LENGTH = 256K
  DTCM  (rw)  : ORIGIN = 0x20000000, LENGTH = 256K
  OCRAM (rw)  : ORIGIN = 0x20200000, LENGTH = 512K
}

ENTRY(Reset_Handler)

/* Kept free at the top of DTCM for the stack. */
STACK_SIZE = 16K;

SECTIONS
{
  .text :
  {
    KEEP(*(.vectors))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx .ARM.exidx.*)
    __exidx_end = .;
  } > FLASH

  .init_array :
  {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > FLASH

  /* Code placed in ITCM, copied there from flash at reset. */
  .fastrun :
  {
    . = ALIGN(4);
    __fastrun_start = .;
    *(.fastrun .fastrun.*)
    . = ALIGN(4);
    __fastrun_end = .;
  } > ITCM AT > FLASH
  __fastrun_load = LOADADDR(.fastrun);

  .data :
  {
    . = ALIGN(4);
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end = .;
  } > DTCM AT > FLASH
  __data_load = LOADADDR(.data);

  /* Before .bss so that its pattern does not take the DMA buffers. */
  .dmabuffers (NOLOAD) :
  {
    . = ALIGN(32);
    __dmabuffers_start = .;
    *(.dmabuffers)
    . = ALIGN(32);
    __dmabuffers_end = .;
  } > OCRAM

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > DTCM

  .stack (NOLOAD) :
  {
    . = ALIGN(8);
    . += STACK_SIZE;
  } > DTCM
  __stack_top = ORIGIN(DTCM) + LENGTH(DTCM);

  /* The C library's sbrk starts a heap here. The firmware has none and the
   * rule check refuses an image that links an allocator; the symbol only
   * lets such an image link, so that the check can tell what pulled it in. */
  PROVIDE(end = __bss_end);
}
