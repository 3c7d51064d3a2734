/* The ADPCM samples made at build time, in the program's read-only data. */
    .section .rodata
    .balign 16
    .globl tone_adpcm, tone_adpcm_end, effect_adpcm, effect_adpcm_end
tone_adpcm:
    .incbin TONE_ADPCM
tone_adpcm_end:
    .balign 16
effect_adpcm:
    .incbin EFFECT_ADPCM
effect_adpcm_end:
