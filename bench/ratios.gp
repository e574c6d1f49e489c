# Bar chart of the benchmark's ratios: above 1 the service does better than
# the peer (throughput divided, CPU and latency inverted).
#   gnuplot -e "data='ratios.dat'; out='ratios.png'" bench/ratios.gp
set terminal pngcairo size 1100,520 font "sans,10"
set output out
set title "tolvane against nginx, same run (above 1: tolvane better)"
set style data histograms
set style fill solid 0.8 border -1
set boxwidth 0.7
set yrange [0:*]
set ylabel "ratio"
set xtics rotate by -30 scale 0 nomirror
set grid ytics
set key off
set arrow from graph 0, first 1 to graph 1, first 1 nohead lw 2 lc rgb "#c00000"
set lmargin 8
set bmargin 10
plot data using 2:xtic(1) lc rgb "#3070b0", \
     '' using 0:2:(sprintf("%.2f", $2)) with labels offset 0,0.7
