import { mount } from 'svelte';
import '../app.css';
import * as native from '../lib/native';
import Indicator from './Indicator.svelte';

(globalThis as { __korvelith?: typeof native }).__korvelith = native;
mount(Indicator, { target: document.getElementById('app')! });
void native.emit('indicator:ready');
