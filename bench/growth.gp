# growth.png from growth.dat (report.py writes both): create N threads, then
# join all N; one curve per named column, milliseconds per batch.
set terminal pngcairo size 1000,640 font ',11' noenhanced
set output 'growth.png'
set title 'Create N threads, then join all N (median, threads pinned)'
set xlabel 'N threads per batch'
set ylabel 'milliseconds per batch'
set logscale xy
set xrange [0.8:1300]
set grid
set key top left
set datafile missing 'NaN'
set key autotitle columnhead
plot 'growth.dat' using 'N':'native-layer':xtic(1) with linespoints dt 1 lw 2 lc rgb '#1f77b4' title 'native: POSIX layer', \
     '' using 'N':'native-raw' with linespoints dt 2 lw 2 lc rgb '#1f77b4' title 'native: pthread_create', \
     '' using 'N':'native-std' with linespoints dt 1 lw 2 lc rgb '#ff7f0e' title 'native: std::thread', \
     '' using 'N':'wine-posix-layer' with linespoints dt 1 lw 2 lc rgb '#2ca02c' title 'Wine: POSIX layer', \
     '' using 'N':'wine-posix-raw' with linespoints dt 2 lw 2 lc rgb '#2ca02c' title 'Wine: raw winpthreads', \
     '' using 'N':'wine-posix-std' with linespoints dt 1 lw 2 lc rgb '#d62728' title 'Wine: std::thread (-posix driver)', \
     '' using 'N':'wine-win32-layer' with linespoints dt 1 lw 2 lc rgb '#9467bd' title 'Wine: Win32 layer', \
     '' using 'N':'wine-win32-raw' with linespoints dt 2 lw 2 lc rgb '#9467bd' title 'Wine: raw CreateThread'
