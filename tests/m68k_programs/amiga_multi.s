| An Amiga program of seven hunks: two code hunks, three data hunks (one
| asking for chip memory) and two BSS hunks, with absolute references from
| every code and data hunk into others. The first code hunk calls the
| second's routines through relocated addresses; they sum a table and a
| text held in other hunks, check that both BSS hunks are clear and that the
| chip hunk lies in chip memory (below $200000), and print the results
| through dos.library. Returns 7, or 10 after printing a fault.
        .text
start:  move.l  4.w,a6
        lea     dos_name,a1
        moveq   #0,d0
        jsr     -552(a6)                | OpenLibrary
        tst.l   d0
        bne.s   1f
        moveq   #20,d0
        rts
1:      move.l  d0,dos_base
        move.l  d0,a6
        jsr     -60(a6)                 | Output
        move.l  d0,output
        move.l  routines,a2             | check_bss, in the other code hunk
        jsr     (a2)
        lea     no_chip,a3
        move.l  #chip_table,d0
        cmp.l   #0x200000,d0
        bcc.w   fail
        move.l  chip_table,a0           | a pointer in the chip hunk
        cmp.l   #start,a0
        bne.w   fail
        move.l  routines+4,a2           | sum_table
        jsr     (a2)
        move.l  d0,sums
        lea     no_sum,a3
        cmp.l   #0x0007F800,d0          | 16 x (0 + 1 + ... + 255)
        bne.w   fail
        lea     text_line,a0
        jsr     print
        move.l  text_pointer,a0         | a pointer in the tables
        jsr     print
        moveq   #7,d0
        bra.s   close
fail:   move.l  a3,a0
        jsr     print
        moveq   #10,d0
close:  move.l  d0,-(sp)
        move.l  dos_base,a1
        move.l  4.w,a6
        jsr     -414(a6)                | CloseLibrary
        move.l  (sp)+,d0
        rts

        .section .text.more,"ax"
| Returns only when both BSS hunks are clear (but for what the first
| code hunk has stored).
check_bss:
        lea     no_bss,a3
        lea     bss_one_clear,a0
        move.w  #(bss_one_end-bss_one_clear)/4-1,d1
1:      tst.l   (a0)+
        bne.s   2f
        dbra    d1,1b
        lea     bss_two,a0
        move.w  #(bss_two_end-bss_two)/4-1,d1
1:      tst.l   (a0)+
        bne.s   2f
        dbra    d1,1b
        rts
2:      addq.l  #4,sp
        jmp     fail
| D0 = the sum of the table's bytes.
sum_table:
        lea     table,a0
        moveq   #0,d0
        moveq   #0,d2
        move.w  #table_end-table-1,d1
1:      move.b  (a0)+,d2
        add.l   d2,d0
        dbra    d1,1b
        rts
| Writes the NUL-ended text at A0.
print:  movem.l d2-d3/a6,-(sp)
        move.l  a0,d2
        moveq   #-1,d3
1:      addq.l  #1,d3
        tst.b   (a0)+
        bne.s   1b
        move.l  output,d1
        move.l  dos_base,a6
        jsr     -48(a6)                 | Write
        movem.l (sp)+,d2-d3/a6
        rts

        .data
dos_name: .asciz "dos.library"
text_line: .asciz "seven hunks in their places\n"
no_bss: .asciz  "BSS not clear\n"
no_chip: .asciz "chip hunk not in chip memory\n"
no_sum: .asciz  "table damaged\n"
        .even
routines: .long check_bss, sum_table

        .section .data.tables,"aw"
text_pointer: .long words
table:
        .rept 16
        .byte 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        .byte 32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63
        .byte 64,65,66,67,68,69,70,71,72,73,74,75,76,77,78,79,80,81,82,83,84,85,86,87,88,89,90,91,92,93,94,95
        .byte 96,97,98,99,100,101,102,103,104,105,106,107,108,109,110,111,112,113,114,115,116,117,118,119,120,121,122,123,124,125,126,127
        .byte 128,129,130,131,132,133,134,135,136,137,138,139,140,141,142,143,144,145,146,147,148,149,150,151,152,153,154,155,156,157,158,159
        .byte 160,161,162,163,164,165,166,167,168,169,170,171,172,173,174,175,176,177,178,179,180,181,182,183,184,185,186,187,188,189,190,191
        .byte 192,193,194,195,196,197,198,199,200,201,202,203,204,205,206,207,208,209,210,211,212,213,214,215,216,217,218,219,220,221,222,223
        .byte 224,225,226,227,228,229,230,231,232,233,234,235,236,237,238,239,240,241,242,243,244,245,246,247,248,249,250,251,252,253,254,255
        .endr
table_end:
words:  .asciz  "a table of 4096 bytes and this text from the tables hunk\n"
        .even
        .rept 100
        .long   table, words, sums
        .endr

        .section .data_chip,"aw"
chip_table: .long start, table, bss_two
        .rept 64
        .word   0x0F00, 0x00F0
        .endr

        .bss
bss_one:
dos_base: .space 4
output: .space 4
sums:   .space 4
bss_one_clear:
        .space 3000
bss_one_end:

        .section .bss.more,"aw",@nobits
bss_two:
        .space  12000
bss_two_end:
