// The phone page is filled in by its own work; it already shares the model.
import { setPlatform } from './model.js';

setPlatform('linux');
