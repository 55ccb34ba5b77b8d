# The soak run's scale-out figure (README, "Soak test"): recordings per minute
# against the number of agents, no faults, beside the ceiling of one recording
# per agent per 5 s poll period. The data, one "agents per-minute" pair a line,
# (bench/soak-scale-out.dat) come from report.json of `scripts/soak --no-faults
# --agents K` runs; its second block is a run with a slow STT service, its third
# one agent with stt_service.max_jobs 8:
#   gnuplot bench/soak-scale-out.gp > bench/soak-scale-out.png
set terminal pngcairo size 640,400 font ",10"
set xlabel "agents"
set ylabel "recordings per minute"
set key top left
set grid
set xrange [0:9]
set yrange [0:*]
set xtics (1, 2, 4, 8)
data = "bench/soak-scale-out.dat"
plot x * 12 title "ceiling: 12 per agent (one per poll period)" with lines dashtype 2 lc rgb "#888888", \
     data index 0 using 1:2 title "measured (2-minute runs, STT 1 s a job)" with linespoints pt 7 lc rgb "#1f77b4", \
     40 title "STT capacity at 6 s a job (4 workers)" with lines dashtype 3 lc rgb "#d62728", \
     data index 1 using 1:2 title "measured, STT 6 s a job" with points pt 5 ps 1.3 lc rgb "#d62728", \
     data index 2 using 1:2 title "one agent, max\\_jobs 8" with points pt 9 ps 1.6 lc rgb "#2ca02c"
