/* The level of libc's checks of calls whose sizes are known (_FORTIFY_SOURCE)
   that every Linux program of the project is built with. ko_program includes
   this before any other header. The level is at least 2, or the higher level
   a user's flags ask for. The checks need optimisation, and the C library warns of
   the macro without it: an unoptimised build has none. */
#if defined(__OPTIMIZE__) && (!defined(_FORTIFY_SOURCE) || _FORTIFY_SOURCE < 2)
#undef _FORTIFY_SOURCE
#define _FORTIFY_SOURCE 2
#endif
