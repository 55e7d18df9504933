/*
 * Declares the one function that the other folders reach for.
 */
#pragma once
void appOnlyHandler();
