| An ST program with text, data and BSS and absolute references among them
| (fixed up by the loader): checks its basepage and that its BSS is clear,
| prints through a pointer in its data and ends with Pterm(42); a fault
| found prints what it was and ends with Pterm(1).
        .text
start:  move.l  4(sp),a5                | the basepage
        lea     no_bp,a3
        cmp.l   #start,8(a5)            | text start
        bne.w   fail
        cmp.l   #data_start,0x10(a5)
        bne.w   fail
        cmp.l   #bss_start,0x18(a5)
        bne.w   fail
        move.l  #bss_end,d0
        sub.l   #bss_start,d0
        cmp.l   0x1C(a5),d0             | BSS length
        bne.w   fail
        lea     no_bss,a3
        move.l  #bss_start,a0
1:      tst.b   (a0)+
        bne.w   fail
        cmp.l   #bss_end,a0
        bne.s   1b
        lea     no_table,a3             | the table: 0, 1, 2, ... 255, twice
        move.l  #table,a0
        moveq   #0,d1
        move.w  #511,d2
2:      cmp.b   (a0)+,d1
        bne.s   fail
        addq.b  #1,d1
        dbra    d2,2b
        move.l  message,-(sp)           | a pointer in the data
        move.w  #9,-(sp)
        trap    #1
        addq.l  #6,sp
        move.w  #42,-(sp)
        move.w  #0x4C,-(sp)
        trap    #1
fail:   move.l  a3,-(sp)
        move.w  #9,-(sp)
        trap    #1
        move.w  #1,-(sp)
        move.w  #0x4C,-(sp)
        trap    #1
        .data
data_start:
message: .long  hello
hello:  .asciz  "hello from a packed ST program\r\n"
no_bp:  .asciz  "basepage wrong\r\n"
no_bss: .asciz  "BSS not clear\r\n"
no_table: .asciz "table damaged\r\n"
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
        .rept 300
        .long   hello
        .endr
        .bss
bss_start:
        .space  6000
bss_end:
