/*
 * Hands over to run_station_player, whose result becomes the exit status.
 */
#include "station_player.h"

int main(int argc, char **argv) { return run_station_player(argc, argv); }
