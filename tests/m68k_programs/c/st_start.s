| The Atari ST layer: runs the program and ends with Pterm(its result);
| machine_print goes through GEMDOS Cconws.
        .text
        .globl  _start, machine_print
_start:
        jsr     program_main
        move.w  d0,-(sp)
        move.w  #0x4C,-(sp)             | Pterm
        trap    #1

machine_print:
        move.l  4(sp),-(sp)
        move.w  #9,-(sp)                | Cconws
        trap    #1
        addq.l  #6,sp
        rts
