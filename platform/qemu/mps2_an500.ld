/* The emulated MPS2 board with the AN500 image (a Cortex-M7): code and
 * constants in the 4 MiB SSRAM at 0, data, the audio pool and both stacks
 * in the 4 MiB SSRAM at 0x20000000. The emulator loads the image's segments
 * where their load addresses say, so initialised data is copied from its
 * load image at reset as on a board with flash. */

MEMORY
{
  CODE (rx) : ORIGIN = 0x00000000, LENGTH = 4096K
  RAM  (rw) : ORIGIN = 0x20000000, LENGTH = 4096K
}

ENTRY(Reset_Handler)

/* The main loop's stack (process stack) and the interrupts' stack (main
 * stack), each painted at reset and measured at the run's end. */
MAIN_STACK_SIZE = 16K;
HANDLER_STACK_SIZE = 8K;

SECTIONS
{
  .text :
  {
    KEEP(*(.vectors))
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > CODE

  .ARM.exidx :
  {
    *(.ARM.exidx .ARM.exidx.*)
  } > CODE

  .init_array :
  {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > CODE

  .data :
  {
    . = ALIGN(4);
    __data_start = .;
    *(.data .data.*)
    *(.fastrun .fastrun.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > CODE
  __data_load = LOADADDR(.data);

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    __bss_start = .;
    *(.bss .bss.* COMMON)
    *(.dmabuffers)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  .stacks (NOLOAD) :
  {
    . = ALIGN(8);
    __main_stack_bottom = .;
    . += MAIN_STACK_SIZE;
    __main_stack_top = .;
    __handler_stack_bottom = .;
    . += HANDLER_STACK_SIZE;
    __handler_stack_top = .;
  } > RAM

  PROVIDE(end = __bss_end);
}
