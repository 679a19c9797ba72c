| An Amiga program of a code, a data and a BSS hunk with absolute references
| among them (relocated by the loader): checks that its BSS is clear, its
| table and pointers intact, prints a line and its argument line through
| dos.library's Output() and Write() and returns 42; a fault found prints
| what it was and returns 10.
        .text
start:  movem.l d0/a0,arguments         | the argument line, for later
        move.l  4.w,a6
        lea     dos_name,a1
        moveq   #0,d0
        jsr     -552(a6)                | OpenLibrary
        move.l  d0,dos_base
        bne.s   1f
        moveq   #20,d0
        rts
1:      move.l  d0,a6
        jsr     -60(a6)                 | Output
        move.l  d0,output
        lea     no_bss,a3               | the BSS beyond what was written
        lea     bss_clear,a0
2:      tst.b   (a0)+
        bne.w   fail
        cmp.l   #bss_end,a0
        bne.s   2b
        lea     no_table,a3             | the table: 0, 1, 2, ... 255, twice
        lea     table,a0
        moveq   #0,d1
        move.w  #511,d2
3:      cmp.b   (a0)+,d1
        bne.w   fail
        addq.b  #1,d1
        dbra    d2,3b
        lea     no_pointers,a3          | pointers into every hunk
        lea     pointers,a0
        cmp.l   #start,(a0)+
        bne.w   fail
        cmp.l   #hello,(a0)+
        bne.w   fail
        cmp.l   #table,(a0)+
        bne.w   fail
        cmp.l   #bss_start,(a0)+
        bne.w   fail
        cmp.l   #bss_end,(a0)+
        bne.w   fail
        move.l  message,a0              | a pointer in the data
        bsr.s   print
        lea     args_text,a0
        bsr.s   print
        move.l  arguments+4,d2          | the argument line as given
        move.l  arguments,d3
        bsr.s   write
        moveq   #42,d0
        bra.s   close
fail:   move.l  a3,a0
        bsr.s   print
        moveq   #10,d0
close:  move.l  d0,-(sp)
        move.l  dos_base,a1
        move.l  4.w,a6
        jsr     -414(a6)                | CloseLibrary
        move.l  (sp)+,d0
        rts
| Writes the NUL-ended text at A0.
print:  move.l  a0,d2
        moveq   #-1,d3
1:      addq.l  #1,d3
        tst.b   (a0)+
        bne.s   1b
| Writes D3 bytes from D2.
write:  move.l  output,d1
        move.l  dos_base,a6
        jsr     -48(a6)                 | Write
        rts

        .data
dos_name: .asciz "dos.library"
message: .long  hello
hello:  .asciz  "hello from a packed Amiga program\n"
args_text: .asciz "arguments: "
no_bss: .asciz  "BSS not clear\n"
no_table: .asciz "table damaged\n"
no_pointers: .asciz "pointers wrong\n"
        .even
pointers: .long start, hello, table, bss_start, bss_end
table:
        .irp n, 0, 1
        .byte 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        .byte 32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63
        .byte 64,65,66,67,68,69,70,71,72,73,74,75,76,77,78,79,80,81,82,83,84,85,86,87,88,89,90,91,92,93,94,95
        .byte 96,97,98,99,100,101,102,103,104,105,106,107,108,109,110,111,112,113,114,115,116,117,118,119,120,121,122,123,124,125,126,127
        .byte 128,129,130,131,132,133,134,135,136,137,138,139,140,141,142,143,144,145,146,147,148,149,150,151,152,153,154,155,156,157,158,159
        .byte 160,161,162,163,164,165,166,167,168,169,170,171,172,173,174,175,176,177,178,179,180,181,182,183,184,185,186,187,188,189,190,191
        .byte 192,193,194,195,196,197,198,199,200,201,202,203,204,205,206,207,208,209,210,211,212,213,214,215,216,217,218,219,220,221,222,223
        .byte 224,225,226,227,228,229,230,231,232,233,234,235,236,237,238,239,240,241,242,243,244,245,246,247,248,249,250,251,252,253,254,255
        .endr
        .rept 200
        .long   hello, table
        .endr

        .bss
bss_start:
arguments: .space 8
dos_base: .space 4
output: .space 4
bss_clear:
        .space  5000
bss_end:
