# Bar chart of the benchmark's ratios to the best peer on each figure: above
# 1 the service does better (throughput divided, CPU and latency inverted);
# the whiskers are the lowest and highest round-by-round ratio.
#   gnuplot -e "data='ratios.dat'; out='ratios.png'" bench/ratios.gp
set terminal pngcairo size 1300,650 font "sans,10"
set output out
set title "tolvane against the best peer on each figure, same run (above 1: tolvane better; whiskers: rounds' min–max)"
set style data histograms
set style histogram errorbars gap 1 lw 1.5
set style fill solid 0.8 border -1
set boxwidth 0.7
set yrange [0:1.2<*]
set ylabel "ratio to the best peer"
set xtics rotate by -30 scale 0 nomirror
set grid ytics
set key off
set arrow from graph 0, first 1 to graph 1, first 1 nohead lw 2 lc rgb "#c00000" front
set lmargin 8
set bmargin 14
set rmargin 22
plot data using 2:3:4:xtic(1) lc rgb "#3070b0", \
     '' using 0:4:(sprintf("%.2f", $2)) with labels offset 0,0.8
