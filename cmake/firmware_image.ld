/* The firmware as the simulated board runs it: a relocatable link (ld -r)
 * of the firmware's objects that gathers their initialised data, zeroed
 * data and constructor list into sections of their own, so that each
 * power-up of the board constructs the firmware from them
 * (platform/sim/firmware_image.cpp) rather than the program's start.
 *
 * Every other section keeps its name: data that is read-only once
 * relocated stays where it was, and so does anything in a section group
 * (COMDAT: such a section may be dropped for another object's copy, so it
 * cannot belong to the firmware alone; the sanitizers' type data is in
 * groups, and the firmware defines no inline variables or templates). */
SECTIONS
{
  .data.rel.ro : {
    INPUT_SECTION_FLAGS (!SHF_GROUP) *(.data.rel.ro .data.rel.ro.*)
  }
  /* The DMA buffers (DMAMEM) are in a section of data of their own: their
   * image, all zeros, is restored with the data. */
  firmware_data : {
    INPUT_SECTION_FLAGS (!SHF_GROUP) *(.data .data.*)
    INPUT_SECTION_FLAGS (!SHF_GROUP) *(.dmabuffers)
  }
  firmware_bss : { INPUT_SECTION_FLAGS (!SHF_GROUP) *(.bss .bss.*) }
  firmware_init : { INPUT_SECTION_FLAGS (!SHF_GROUP) *(.init_array) }
}
