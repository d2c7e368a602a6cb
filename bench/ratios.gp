# ratios.png from ratios.dat (report.py writes it): every layer/raw ratio with
# its interval at the level report.py passes in (level, in percent), pinned
# and free, around 1.0 with the target band.
# report.py sets rows (the figures), target (the layer/raw target) and level.
set terminal pngcairo size 1000,200 + 22 * rows font ',10' noenhanced
set output 'ratios.png'
set title sprintf('layer / raw call, median over rounds with its %g%% interval', level)
set xlabel 'time of the layer over time of the raw call'
set ytics () nomirror
set yrange [rows:-1]
set grid x
set datafile missing 'NaN'
set object 1 rect from 1.0, graph 0 to target, graph 1 fc rgb '#c8e6c9' fs solid 0.5 noborder behind
set arrow from 1.0, graph 0 to 1.0, graph 1 nohead lc rgb '#444444'
set arrow from target, graph 0 to target, graph 1 nohead dt 2 lc rgb '#2e7d32'
set key outside bottom center horizontal
plot 'ratios.dat' skip 1 using 2:($1-0.15):3:4:ytic(8) with xerrorbars pt 7 lc rgb '#1f77b4' title 'pinned (verdict)', \
     '' skip 1 using 5:($1+0.15):6:7 with xerrorbars pt 6 lc rgb '#ff7f0e' title 'free', \
     NaN with boxes fc rgb '#c8e6c9' title sprintf('target band 1.00 to %g', target)
